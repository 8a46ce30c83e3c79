// Capability sources are added here.
