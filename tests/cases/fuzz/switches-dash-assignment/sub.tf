all: ; @echo $(-x)
