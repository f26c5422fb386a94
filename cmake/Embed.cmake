# zema_embed_file(<input> <output.cpp> <symbol>): turns a file into a C++ string
# constant at build time, so the page and the root certificates ship inside the engine.
function(zema_embed_file input output symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
