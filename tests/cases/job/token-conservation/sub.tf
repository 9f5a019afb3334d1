ifeq ($(LEVEL),2)
all: x y z
x y z:
	+@$(TUND) --no-print-directory -f ../sub.tf LEVEL=3
else
all: $(addprefix t,1 2 3 4 5 6 7 8)
t%:
	@n=$$(ls $(ROOT)/run | wc -l); echo $$n >> $(ROOT)/conc; touch $(ROOT)/run/$$$$; i=0; while [ $$i -lt 300 ]; do i=$$((i+1)); done; rm $(ROOT)/run/$$$$; test $@ != t3 -a $@ != t7
endif
