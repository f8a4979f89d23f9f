// Keeps the dialogs library non-empty while its parts land.
