export P = $(eval undefine Q)a
export Q = b
all: ; @echo "[$$P]"
