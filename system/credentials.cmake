# Factory-default web credentials: the MD5-crypt hashes of the administrator's user name and
# password that a factory reset plants. The code holds no other copy of them.
set(FACTORY_HTTP_USERNAME "$1$Qw7mTp2L$Vx9cKr4NbHs1JfYe6UaZo."
    CACHE STRING "MD5-crypt hash of the factory-default web user name")
set(FACTORY_HTTP_PASSWD "$1$Qw7mTp2L$Lr5dWq8BnXe3GtKa0PsMy4"
    CACHE STRING "MD5-crypt hash of the factory-default web password")
foreach(hash FACTORY_HTTP_USERNAME FACTORY_HTTP_PASSWD)
  if(NOT ${hash} MATCHES "^\\$1\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]+$")
    message(FATAL_ERROR "${hash} must be an MD5-crypt hash ($1$salt$hash)")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/system/factory_credentials.h.in
               ${CMAKE_BINARY_DIR}/generated/system/factory_credentials.h @ONLY)
target_include_directories(system PRIVATE ${CMAKE_BINARY_DIR}/generated)
