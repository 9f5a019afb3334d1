out: ; @echo partial > out; touch started; exec sleep 100
