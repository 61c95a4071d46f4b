"""Stock and pricing for a corner shop."""
