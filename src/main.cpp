// Placeholder entry routine; the start and stop sequence comes with baseapp.
int main() { return 0; }
