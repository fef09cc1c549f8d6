# Source collection shared by src/, tests/ and bench/.
#
# Sources are gathered by folder so that a new unit needs no edit of a shared list:
#   src/app/** except src/app/main.cpp                       -> qavi_app (the composition roots:
#                                                               scopes and start-up; may use QtWidgets)
#   src/app/main.cpp                                         -> the program, qavi-bgm
#   src/**/presentation/**, src/core/widgets, src/core/theme -> qavi_ui (may use QtWidgets)
#     except src/**/presentation/models/**                   -> qavi_logic (plain view values that
#                                                               the logic builds for the screens)
#   every other file under src/                              -> qavi_logic (never QtWidgets)
#   tests/**/tst_*.cpp                                       -> one QtTest executable each
#   bench/bench_*.cpp                                        -> one Google Benchmark program each

function(qavi_collect_sources out_logic out_ui out_app)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
  set(logic)
  set(ui)
  set(app)
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${f})
    if(rel STREQUAL "app/main.cpp")
      continue()
    elseif(rel MATCHES "^app/")
      list(APPEND app ${f})
    elseif((rel MATCHES "(^|/)presentation/" AND NOT rel MATCHES "(^|/)presentation/models/")
           OR rel MATCHES "^core/(widgets|theme)/")
      list(APPEND ui ${f})
    else()
      list(APPEND logic ${f})
    endif()
  endforeach()
  set(${out_logic} ${logic} PARENT_SCOPE)
  set(${out_ui} ${ui} PARENT_SCOPE)
  set(${out_app} ${app} PARENT_SCOPE)
endfunction()
