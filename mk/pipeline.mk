# Peak memory of a CSV source reading a 1 GiB generated file into a draining consumer: it must
# stay bounded by the source's queue, whatever the file size. The file is made once and kept.
PIPELINE_RSS_FILE ?= $(BUILD_DIR)/pipeline-rss-1g.csv
PIPELINE_RSS_MIB ?= 1024

.PHONY: bench-pipeline-rss

bench-pipeline-rss: build
	@test -s $(PIPELINE_RSS_FILE) || $(BUILD_DIR)/bench/pipeline_bench --generate $(PIPELINE_RSS_FILE) $(PIPELINE_RSS_MIB)
	@$(BUILD_DIR)/bench/pipeline_bench --rss $(PIPELINE_RSS_FILE)
