// Keeps the behaviours library non-empty while its parts land.
