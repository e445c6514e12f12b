# Turns the two HTML pages, the script modules and the style sheets beside them, and the vendored
# chart library (uPlot's ES module and style sheet, served as /js/uplot.js and /css/uplot.css), into
# a C++ source holding their bytes.
function(embed name path out_var)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  file(SIZE ${path} size)
  set(${out_var} "const unsigned char ${name}_data[] = {${hex} 0};\nconst std::string_view ${name}(reinterpret_cast<const char*>(${name}_data), ${size});\n" PARENT_SCOPE)
endfunction()
embed(kLoginPage ${LOGIN} login)
embed(kIndexPage ${INDEX} index)

# One table of every `*.${ext}` file of `dir`, served under `/${prefix}/` with `type`.
# Sorted, so the table and the generated source stay the same from one build to the next.
# `extra` is one more file, already at hand as `extra_path`, served as `extra_name`.
function(embed_table table dir prefix ext type extra_name extra_path out_var)
  file(GLOB files RELATIVE ${dir} ${dir}/*.${ext})
  list(SORT files)
  set(bodies "")
  set(rows "")
  set(n 0)
  foreach(file IN LISTS files)
    embed(${table}${n} ${dir}/${file} body)
    string(APPEND bodies "${body}")
    string(APPEND rows "    {\"/${prefix}/${file}\", ${table}${n}, \"${type}\"},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  embed(${table}${n} ${extra_path} body)
  string(APPEND bodies "${body}")
  string(APPEND rows "    {\"/${prefix}/${extra_name}\", ${table}${n}, \"${type}\"},\n")
  set(${out_var} "${bodies}const Asset ${table}Table[] = {\n${rows}};\n" PARENT_SCOPE)
endfunction()

# uPlot's files as served: its MIT licence first, as the licence asks of every copy.
file(READ ${UPLOT_DIR}/LICENSE licence)
get_filename_component(vendor_dir ${OUT} DIRECTORY)
foreach(pair "uPlot.esm.js;uplot.js" "uPlot.min.css;uplot.css")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ ${UPLOT_DIR}/dist/${from} body)
  file(WRITE ${vendor_dir}/${to} "/*! uPlot, from npm (src/web/vendor/package-lock.json)\n${licence}*/\n${body}")
endforeach()
embed_table(kScript ${SCRIPT_DIR} js js "text/javascript; charset=utf-8" uplot.js ${vendor_dir}/uplot.js scripts)
embed_table(kStyle ${STYLE_DIR} css css "text/css; charset=utf-8" uplot.css ${vendor_dir}/uplot.css styles)
file(WRITE ${OUT} "#include \"web/pages.h\"\nnamespace web {\n${login}${index}namespace {\n${scripts}${styles}}  // namespace\nconst std::span<const Asset> kScripts(kScriptTable);\nconst std::span<const Asset> kStyles(kStyleTable);\n}\n")
