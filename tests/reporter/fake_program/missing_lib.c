/* Linked into a stand-in program but never shipped beside it. */
void fake_missing_lib_symbol(void) {}
