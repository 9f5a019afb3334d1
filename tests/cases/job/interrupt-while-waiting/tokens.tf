# r shares the token pipe; a and b then hold both slots, and c waits for a
# token in a read of the pipe.
all: r a b c
r: ; +@true
a b: ; @touch $@.started; exec sleep 100
c: ; @echo c
