$(info [$(value V)] [$(value W)])
all: ;
