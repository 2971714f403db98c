// The optimised daemon's relative relocations are packed (DT_RELR): a table of some kilobytes
// instead of the 470 KB the loader read at every start, which then stayed in the daemon's memory.
// The loader takes a packed table only from a program that names the C library version able to
// read it; this reference to that version's marker makes the linker record the need, which newer
// linkers do by themselves.
extern "C" char GLIBC_ABI_DT_RELR[];
[[gnu::used, gnu::retain]] static void* const packedRelocationsNeed = GLIBC_ABI_DT_RELR;
