# Installs the pinned MCP client library into DIR with NPM. A failure (no registry at hand) is
# a warning: the interoperability test then skips, or fails where the library is required.
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(WARNING "Could not install the MCP client library (npm ci: ${status}); the interoperability test will skip")
endif()
