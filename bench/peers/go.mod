module zelkor.local/bench/peers

go 1.19
