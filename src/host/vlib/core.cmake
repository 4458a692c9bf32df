# buffers, nodes, dispatch, threads, frame queues, processes, trace storage
