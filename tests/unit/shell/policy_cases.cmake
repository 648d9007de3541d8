# The table of browser-mode requests (tests/fixtures/browser_policy_cases.json), compiled into
# the tests that read it: the Windows tests run under Wine, where the source tree has no path of
# its own. A change to the table configures again.
function(quon_policy_cases target)
  set(cases ${PROJECT_SOURCE_DIR}/tests/fixtures/browser_policy_cases.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cases})
  file(READ ${cases} QUON_POLICY_CASES_JSON)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases)
  configure_file(${PROJECT_SOURCE_DIR}/tests/unit/shell/policy_cases_json.h.in
    ${dir}/policy_cases_json.h @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
