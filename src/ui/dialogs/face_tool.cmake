# The face tool reads the installed model's state through the model generator, and
# the camera window names its snapshots with time-based UUIDs.
target_link_libraries(pixorant_dialogs PUBLIC pixorant_modelgen pixorant_platform uuid)
