# Compresses IN into OUT as one gzip stream. With STRIP, the debug information is left out first:
# users get the program without it (the build folder keeps it), and the installer is about a quarter the size.
# The bytes compressed are kept as OUT without ".gz" plus ".carried", for tests to compare with.
string(REGEX REPLACE "\\.gz$" ".carried" carried ${OUT})
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-debug -o ${carried}.new ${IN} COMMAND_ERROR_IS_FATAL ANY)
else()
  file(COPY_FILE ${IN} ${carried}.new)
endif()
file(RENAME ${carried}.new ${carried})
file(ARCHIVE_CREATE OUTPUT ${OUT}.new PATHS ${carried} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
file(RENAME ${OUT}.new ${OUT})
