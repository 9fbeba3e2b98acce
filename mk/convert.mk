# Conversion benchmark: a generated inventory of CONVERT_COMPUTERS computers (about half a
# gigabyte of CSV at 100 000), made once into bench-data/, converted into a folder and into a
# .zip; prints wall time, input MB/s and peak RSS (from /usr/bin/time -v).
CONVERT_COMPUTERS ?= 100000
CONVERT_RUNS ?= 3

.PHONY: bench-convert

bench-convert: build
	@bash scripts/bench-convert $(BUILD_DIR) $(CONVERT_COMPUTERS) $(CONVERT_RUNS)
