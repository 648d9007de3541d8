# quon_platform_sources(<list variable>): keeps the sources of the platform being built.
# foo_windows.cpp is the Windows form of foo.cpp or foo_posix.cpp: on Windows it takes their
# place and every *_posix.cpp is left out; elsewhere every *_windows.cpp is left out.
function(quon_platform_sources var)
  set(out ${${var}})
  if(WIN32)
    foreach(f ${${var}})
      if(f MATCHES "^(.*)_windows\\.cpp$")
        list(REMOVE_ITEM out "${CMAKE_MATCH_1}.cpp")
      endif()
    endforeach()
    list(FILTER out EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER out EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${out} PARENT_SCOPE)
endfunction()
