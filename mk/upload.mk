# Upload benchmark: a 1 GiB package to the local platform server with the default
# chunk size; prints MB/s and the peak RSS of tallyctl.
.PHONY: bench-upload
bench-upload: build
	@bash scripts/bench-upload $(BUILD_DIR)
