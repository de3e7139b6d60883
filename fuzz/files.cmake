# File messages and clipboard text through the stream server's dispatch into
# the file receiver and the clipboard sync.
lumora_fuzz(host_files HostFilesFuzz.cpp lumora_host)
foreach(target fuzz_host_files corpus_host_files)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endforeach()
