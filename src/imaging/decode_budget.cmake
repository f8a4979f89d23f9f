target_sources(pixorant_imaging PRIVATE decode_budget.cpp decode_budget.h)
