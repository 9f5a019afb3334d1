$(info from TUNDFILES)
extra: ; @echo extra
