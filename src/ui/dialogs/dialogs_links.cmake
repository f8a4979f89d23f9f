# The data-root move takes the database's in-use lock.
target_link_libraries(pixorant_dialogs PUBLIC pixorant_search pixorant_models pixorant_imaging pixorant_db pixorant_settings pixorant_core Qt6::Concurrent)
