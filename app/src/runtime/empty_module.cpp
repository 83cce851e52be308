// Placeholder translation unit for modules and targets without sources of their own.
