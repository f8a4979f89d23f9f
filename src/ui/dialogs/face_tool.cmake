# The camera window names its snapshots with time-based UUIDs.
target_link_libraries(pixorant_dialogs PUBLIC pixorant_platform uuid)
