all: ; @echo in sub, level $(TUNDLEVEL)
