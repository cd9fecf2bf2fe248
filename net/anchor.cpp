// The library has a source until the codec and the relay link arrive.
namespace proto { int net_library_anchor() { return 0; } }
