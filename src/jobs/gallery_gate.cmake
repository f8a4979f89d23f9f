target_sources(pixorant_jobs PRIVATE gallery_gate.cpp gallery_gate.h)
