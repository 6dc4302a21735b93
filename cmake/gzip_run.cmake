# Compresses IN into OUT as one gzip stream.
file(ARCHIVE_CREATE OUTPUT ${OUT}.new PATHS ${IN} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
file(RENAME ${OUT}.new ${OUT})
