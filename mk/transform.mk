# Transformer figures: key generation, in-memory and external sort of a million records (with
# the heap held per record and the bytes written to run files), grouping and joining.
.PHONY: bench-transform

bench-transform: build
	@$(BUILD_DIR)/bench/transform_bench --benchmark_counters_tabular=true
