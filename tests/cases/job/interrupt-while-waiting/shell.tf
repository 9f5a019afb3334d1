X := $(shell touch started; exec sleep 100)
all: ; @echo never
