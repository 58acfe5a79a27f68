# The module-level targets: the real pwdlsm.so and pwdlcm.so, loaded as the
# framework loads them, over the framework and crypto service stand-ins.
wistra_fuzz_require(fuzz_module_env vesk tarn wistra_test_support)
add_library(fuzz_module_env STATIC ${CMAKE_CURRENT_LIST_DIR}/module_env.cpp)
target_include_directories(fuzz_module_env PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fuzz_module_env PUBLIC vesk tarn wistra_test_support)

wistra_fuzz(fuzz_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server.cpp LIBS fuzz_module_env MODULES pwdlsm)
wistra_fuzz(fuzz_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_client.cpp LIBS fuzz_module_env MODULES pwdlcm)
