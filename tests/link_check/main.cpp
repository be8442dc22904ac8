// The entry of the layer link checks: each library is linked whole beside it, with only the libraries its own
// CMakeLists gives it, so that a call into a folder it may not use is an undefined symbol.
int main() { return 0; }
