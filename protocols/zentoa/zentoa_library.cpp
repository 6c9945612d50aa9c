// libzentoa.so is made of the subsystems' static libraries, linked whole;
// this unit only gives the shared library a source of its own.
namespace {
[[maybe_unused]] const char kLibraryName[] = "zentoa";
}
