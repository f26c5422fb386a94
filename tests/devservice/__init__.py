"""The dev link service and its test harness."""
