"""Fills shared out: a fill cut into tasks of about equal cost (`tasks`), and
those tasks run on a dask.distributed cluster (`distributed`)."""
