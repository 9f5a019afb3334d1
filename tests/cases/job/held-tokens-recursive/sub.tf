# Each recipe waits (within a generous bound) until all three have started.
all: x y z
x y z:
	@touch $@.up; i=0; \
	while [ ! -e x.up ] || [ ! -e y.up ] || [ ! -e z.up ]; do \
	  i=$$((i+1)); if [ $$i -gt 600 ]; then echo "$@ ran alone"; exit 1; fi; sleep 0.1; \
	done; echo "$@ met"
