# The two pages, their script modules, their style sheets and the vendored chart library, compiled
# into the binary: portfwd_embed_pages(<source root> <generated .cpp>).
function(portfwd_embed_pages root out)
  set(uplot ${root}/src/web/vendor/node_modules/uplot)
  foreach(file dist/uPlot.esm.js dist/uPlot.min.css LICENSE)
    if(NOT EXISTS ${uplot}/${file})
      message(FATAL_ERROR "${uplot}/${file} is missing: run scripts/install-deps.sh, which installs "
                          "the panel's chart library (uPlot, pinned in src/web/vendor/package-lock.json)")
    endif()
  endforeach()
  file(GLOB scripts CONFIGURE_DEPENDS ${root}/src/web/js/*.js)
  file(GLOB styles CONFIGURE_DEPENDS ${root}/src/web/css/*.css)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out}
            -DLOGIN=${root}/src/web/login.html
            -DINDEX=${root}/src/web/index.html
            -DSCRIPT_DIR=${root}/src/web/js
            -DSTYLE_DIR=${root}/src/web/css
            -DUPLOT_DIR=${uplot}
            -P ${root}/scripts/embed_pages.cmake
    DEPENDS ${root}/src/web/login.html ${root}/src/web/index.html ${scripts} ${styles}
            ${uplot}/dist/uPlot.esm.js ${uplot}/dist/uPlot.min.css ${uplot}/LICENSE
            ${root}/scripts/embed_pages.cmake
    COMMENT "Embedding the panel pages, their script modules, style sheets and chart library")
endfunction()
