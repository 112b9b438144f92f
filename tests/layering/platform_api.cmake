# One platform API per system concern: the firmware's sources reach sockets, the ifconfig
# program, formatting, descriptors, error reports and on/off settings only through platform/.
# Each rule is a pattern, the folders or files it is checked in, and the one place allowed to
# hold it. Run as: cmake -DSOURCE=<tree> -P platform_api.cmake
cmake_minimum_required(VERSION 3.20)
set(SUBSYSTEMS system lan wan firewall qos wireless services framework main.cpp registry.cpp)
set(EVERYWHERE ${SUBSYSTEMS} platform)

# name | pattern | where | allowed in (a file, or "" for nowhere)
set(RULES
  "own socket|[^_a-z]socket\\(|SUBSYSTEMS|"
  "the ifconfig program|\"ifconfig\"|EVERYWHERE|platform/net.cpp"
  "perror|perror\\(|EVERYWHERE|"
  "a formatter of its own|vsn?printf\\(|EVERYWHERE|platform/text.cpp"
  "a descriptor wrapper of its own|close\\(fd_\\)|EVERYWHERE|platform/utils.h"
  "an on/off setting compared by hand|nvram_n?(inv)?match\\([^,]+, \"[01]\"|nvram_(inv)?matchi\\([^,]+, [01]\\)|nvram_default_matchi?\\([^,]+, \"?1\"?, \"?1\"?\\)|nvram_nmatch\\(\"[01]\"|EVERYWHERE|platform/nvram.cpp")

set(failures "")
foreach(rule ${RULES})
  string(REPLACE "|" ";" fields "${rule}")
  list(LENGTH fields n)
  math(EXPR where_at "${n} - 2")
  math(EXPR pieces "${n} - 3")
  list(GET fields 0 name)
  list(GET fields ${where_at} where)
  list(GET fields -1 allowed)
  # The pattern's own alternatives were split with the fields: join them again.
  list(SUBLIST fields 1 ${pieces} alternatives)
  list(JOIN alternatives "|" pattern)
  set(files "")
  foreach(place ${${where}})
    if(IS_DIRECTORY ${SOURCE}/${place})
      file(GLOB_RECURSE found RELATIVE ${SOURCE} ${SOURCE}/${place}/*.cpp ${SOURCE}/${place}/*.h)
      list(APPEND files ${found})
    else()
      list(APPEND files ${place})
    endif()
  endforeach()
  foreach(f ${files})
    if(f STREQUAL allowed)
      continue()
    endif()
    file(STRINGS ${SOURCE}/${f} hits REGEX "${pattern}")
    foreach(line ${hits})
      if(NOT line MATCHES "^ *//")
        string(STRIP "${line}" line)
        string(APPEND failures "\n  ${name}: ${f}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "use the platform's API instead:${failures}")
endif()
message(STATUS "platform API rules hold")
