# The fake Bot API (fake_bot_api*.cpp) and its Markdown judge: a library of
# its own, without GoogleTest, shared by the tests, the benchmarks and the
# simulator tools/bot-sim, so the simulator builds without the tests too.
set(fake_bot_api_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(fake_bot_api STATIC ${fake_bot_api_dir}/fake_bot_api.cpp ${fake_bot_api_dir}/fake_bot_api_webhook.cpp
                                ${fake_bot_api_dir}/legacy_markdown.cpp)
# Included as "tests/support/fake_bot_api.h" or, from the tests, "support/fake_bot_api.h".
target_include_directories(fake_bot_api PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
target_link_libraries(fake_bot_api PUBLIC utils nlohmann_json::nlohmann_json Threads::Threads)
