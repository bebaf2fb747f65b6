# The sizes the program is built around, declared once in cmake/sizes.json,
# which the tools read too: sets VEXMOR_FLAG_LENGTH, the signal's length in
# bytes, and VEXMOR_LINE_BUFFER_SIZE, the input line's buffer.  The headers
# that hold them for the code (verifier/check_flag.h.in,
# console/line_input.h.in) are made from them.
file(READ "${CMAKE_CURRENT_LIST_DIR}/sizes.json" _vexmor_sizes)
string(JSON VEXMOR_FLAG_LENGTH GET "${_vexmor_sizes}" flag_length)
string(JSON VEXMOR_LINE_BUFFER_SIZE GET "${_vexmor_sizes}" line_buffer_size)
