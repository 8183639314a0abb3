"""Plans: searches for a smaller model within the allowed metric drop."""
