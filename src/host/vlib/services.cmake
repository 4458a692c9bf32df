# CLI engine, log, init functions, plug-in loader
