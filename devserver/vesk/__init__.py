"""Local chat service speaking the VeskPublisher chat protocol (for development and tests)."""
