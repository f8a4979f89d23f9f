// Keeps the widgets library non-empty while its parts land.
