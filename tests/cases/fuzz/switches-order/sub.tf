include inc.mk
all: ; @echo $(x)
