a, b, steps = org.Node.ref(), org.Node.ref(), Float.ref("steps")
result = where(org.distance(from_=a)(a, b, steps), a.name == "Ada").select(b.name, steps).to_dict()
