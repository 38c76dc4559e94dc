// The source that carries a shared precompiled header.
