n, reports = org.Node.ref(), Integer.ref("reports")
result = where(org.outdegree()(n, reports)).select(n.name, reports).to_dict()
