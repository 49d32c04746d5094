# JSON text of a manifest-shaped tree against a plain copy of that text.
add_executable(json_emitter_bench json_emitter_bench.cc)
target_link_libraries(json_emitter_bench PRIVATE base_json benchmark::benchmark)
