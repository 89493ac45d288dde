// The translation unit behind the test programs' shared precompiled header.
